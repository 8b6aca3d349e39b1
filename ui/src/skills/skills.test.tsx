import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, showDashboardTab } from "../test/render";
import type { SkillItem } from "../types";

vi.mock("../ipc", () => import("../test/fake_ipc"));

beforeEach(() => {
  backend.reset();
  answerFullRefresh();
});

describe("skills view", () => {
  const SKILLS: SkillItem[] = [
    { id: "s1", name: "Clip Maker", description: "Cut Highlights", category: " VIDEO ", enabled: true },
    { id: "s2", name: "Linter", description: "Checks style", category: "code", enabled: false },
    { id: "s3", name: "Notes", description: "Keeps notes", category: "", enabled: true },
  ];

  it("shows the overview card when there are no skills", async () => {
    await showDashboardTab("Skills");
    expect(screen.getByText("Reusable workspace skills")).toBeInTheDocument();
    expect(screen.getByText("Release Check")).toBeInTheDocument();
  });

  it("files skills under their categories and counts installed ones over the whole list", async () => {
    backend.on("list_skills", SKILLS);
    await showDashboardTab("Skills");
    await screen.findByText("Clip Maker");
    expect(screen.getAllByTestId("skill-letter").map((tile) => tile.textContent)).toEqual(["A", "D", "C"]);
    expect(screen.getByTestId("skill-count")).toHaveTextContent("3");
    expect(screen.getByTestId("installed-count")).toHaveTextContent("2");

    await userEvent.click(screen.getByRole("tab", { name: /Productivity/ }));
    expect(screen.getAllByTestId("skill-row")).toHaveLength(1);
    expect(screen.getByTestId("installed-count")).toHaveTextContent("2");
    await userEvent.click(screen.getByRole("tab", { name: /Developer/ }));
    expect(screen.getByText("Linter")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("tab", { name: /Custom/ }));
    expect(screen.getByText("Notes")).toBeInTheDocument();

    await userEvent.click(screen.getByRole("tab", { name: /All/ }));
    await userEvent.type(screen.getByPlaceholderText("Search skills..."), "highlights");
    expect(screen.getAllByTestId("skill-row")).toHaveLength(1);
    expect(screen.getByText("Clip Maker")).toBeInTheDocument();
    await userEvent.type(screen.getByPlaceholderText("Search skills..."), "zzz");
    expect(screen.getByText("No matching skills")).toBeInTheDocument();
    expect(screen.getByText("Try another category or keyword.")).toBeInTheDocument();
  });

  it("installs and disables skills and reports the result", async () => {
    backend.on("list_skills", SKILLS);
    await showDashboardTab("Skills");
    const linter = (await screen.findByText("Linter")).closest("[data-testid=skill-row]") as HTMLElement;
    backend.on("toggle_skill", SKILLS.map((skill) => ({ ...skill, enabled: true })));
    await userEvent.click(within(linter).getByRole("button", { name: "Install" }));
    expect(await screen.findByText("Enabled skill: Linter")).toBeInTheDocument();
    expect(backend.callsOf("toggle_skill")[0].args).toEqual({ skillId: "s2", enabled: true });
    expect(screen.getByTestId("installed-count")).toHaveTextContent("3");
    expect(within(linter).getByRole("button", { name: "Uninstall" })).toBeDisabled();

    backend.fail("toggle_skill", "skill file missing");
    await userEvent.click(within(linter).getByRole("button", { name: "Disable" }));
    expect(await screen.findByText("Toggle skill failed: skill file missing")).toBeInTheDocument();
  });
});
