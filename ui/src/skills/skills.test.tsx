import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../test/fake_ipc";
import { answerFullRefresh, showDashboardTab, preloadLazyViews } from "../test/render";
import type { SkillItem } from "../types";

vi.mock("../ipc", () => import("../test/fake_ipc"));

beforeAll(preloadLazyViews, 120_000);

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

  const KEYED: SkillItem[] = [
    {
      id: "plexmint-search",
      name: "Plexmint Search",
      description: "Searches the web",
      category: "productivity",
      enabled: true,
      eligible: false,
      missing: ["env:PLEXMINT_KEY"],
      keyHint: null,
    },
    {
      id: "plexmint-news",
      name: "Plexmint News",
      description: "Daily news",
      category: "productivity",
      enabled: true,
      eligible: true,
      missing: [],
      keyHint: "pk-…7f3a",
    },
    { id: "notes", name: "Notes", description: "Keeps notes", category: "", enabled: true },
  ];
  const row = (name: string) => screen.getByText(name).closest("[data-testid=skill-row]") as HTMLElement;

  it("shows whether each skill is usable and what it lacks, and nothing where the backend does not say", async () => {
    backend.on("list_skills", KEYED);
    await showDashboardTab("Skills");
    await screen.findByText("Plexmint Search");
    expect(within(row("Plexmint Search")).getByTestId("skill-eligibility")).toHaveTextContent(
      "Not usableMissing: env:PLEXMINT_KEY",
    );
    expect(within(row("Plexmint News")).getByTestId("skill-eligibility")).toHaveTextContent(/^Usable$/);
    expect(within(row("Notes")).queryByTestId("skill-eligibility")).toBeNull();
    expect(within(row("Notes")).queryByLabelText("PLEXMINT_KEY")).toBeNull();
    // A stored key shows only as its hint.
    expect(within(row("Plexmint News")).getByLabelText("PLEXMINT_KEY")).toHaveValue("");
    expect(within(row("Plexmint News")).getByLabelText("PLEXMINT_KEY")).toHaveAttribute(
      "placeholder",
      "Stored: pk-…7f3a — type to replace",
    );
  });

  it("saves a key, shows the skill as the backend answers, and clears a stored key", async () => {
    backend.on("list_skills", KEYED);
    await showDashboardTab("Skills");
    const search = await screen.findByText("Plexmint Search").then(() => row("Plexmint Search"));
    backend.on("set_skill_key", { ...KEYED[0], eligible: true, missing: [], keyHint: "pk-…c0de" });
    await userEvent.type(within(search).getByLabelText("PLEXMINT_KEY"), "pk-secret-c0de");
    await userEvent.click(within(search).getByRole("button", { name: "Save key" }));
    expect(await screen.findByText("Saved key for skill: Plexmint Search")).toBeInTheDocument();
    expect(backend.callsOf("set_skill_key")[0].args).toEqual({ skillId: "plexmint-search", key: "pk-secret-c0de" });
    expect(within(search).getByTestId("skill-eligibility")).toHaveTextContent(/^Usable$/);
    expect(screen.queryByDisplayValue("pk-secret-c0de")).toBeNull();
    expect(within(search).getByLabelText("PLEXMINT_KEY")).toHaveAttribute(
      "placeholder",
      "Stored: pk-…c0de — type to replace",
    );

    backend.on("set_skill_key", { ...KEYED[1], eligible: false, missing: ["env:PLEXMINT_KEY"], keyHint: null });
    await userEvent.click(within(row("Plexmint News")).getByRole("button", { name: "Clear key" }));
    expect(await screen.findByText("Cleared key for skill: Plexmint News")).toBeInTheDocument();
    expect(backend.callsOf("set_skill_key")[1].args).toEqual({ skillId: "plexmint-news", key: null });
    expect(within(row("Plexmint News")).getByTestId("skill-eligibility")).toHaveTextContent("Not usable");
    expect(within(row("Plexmint News")).queryByRole("button", { name: "Clear key" })).toBeNull();
  });

  it("keeps the typed key and shows why when saving it fails", async () => {
    backend.on("list_skills", KEYED);
    await showDashboardTab("Skills");
    const search = await screen.findByText("Plexmint Search").then(() => row("Plexmint Search"));
    backend.fail("set_skill_key", "openclaw.json is locked");
    await userEvent.type(within(search).getByLabelText("PLEXMINT_KEY"), "pk-1");
    await userEvent.click(within(search).getByRole("button", { name: "Save key" }));
    expect(await within(search).findByRole("alert")).toHaveTextContent("openclaw.json is locked");
    expect(within(search).getByLabelText("PLEXMINT_KEY")).toHaveValue("pk-1");
    expect(screen.getByTestId("status-line")).toHaveTextContent("Set skill key failed: openclaw.json is locked");
  });
});
