import type { ComponentType } from "react";
import { IconBolt, IconCalendarTime, IconCreditCard, IconMessageCircle, IconPlugConnected } from "@tabler/icons-react";

export type TabKey = "chat" | "skills" | "tasks" | "channels" | "pricing";

export const TABS = [
  {
    key: "chat",
    label: "Chat",
    symbol: "CH",
    description: "Start conversations with your local runtime.",
    Icon: IconMessageCircle,
  },
  {
    key: "skills",
    label: "Skills",
    symbol: "SK",
    description: "Browse reusable automations and prompt recipes.",
    Icon: IconBolt,
  },
  {
    key: "tasks",
    label: "Tasks",
    symbol: "TS",
    description: "管理周期任务、一次性任务和 Cron 调度。",
    Icon: IconCalendarTime,
  },
  {
    key: "channels",
    label: "Channels",
    symbol: "CN",
    description: "Connect OpenClaw to external apps and bots.",
    Icon: IconPlugConnected,
  },
  {
    key: "pricing",
    label: "Pricing",
    symbol: "$$",
    description: "Preview plan tiers and workspace upgrades.",
    Icon: IconCreditCard,
  },
] as const satisfies readonly {
  key: TabKey;
  label: string;
  symbol: string;
  description: string;
  Icon: ComponentType<{ size?: number }>;
}[];
