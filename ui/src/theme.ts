import { createTheme } from "@mantine/core";

export const theme = createTheme({
  primaryColor: "gray",
  fontFamily: "SF Pro Text, SF Pro Display, PingFang SC, -apple-system, BlinkMacSystemFont, sans-serif",
  defaultRadius: "sm",
  fontSizes: { xs: "12px", sm: "13px", md: "14px", lg: "15px", xl: "16px" },
  headings: {
    sizes: {
      h1: { fontSize: "28px", lineHeight: "1.2" },
      h2: { fontSize: "24px", lineHeight: "1.2" },
      h3: { fontSize: "20px", lineHeight: "1.2" },
      h4: { fontSize: "18px", lineHeight: "1.25" },
      h5: { fontSize: "16px", lineHeight: "1.25" },
      h6: { fontSize: "15px", lineHeight: "1.25" },
    },
  },
  // Plain objects rather than Component.extend(): naming a component here would pull
  // its code into the first bundle, even one only a later view uses.
  components: {
    Button: { defaultProps: { size: "sm", radius: "sm" } },
    Badge: { defaultProps: { size: "sm", radius: "sm" } },
    SegmentedControl: { defaultProps: { size: "sm", radius: "sm" } },
    ActionIcon: { defaultProps: { size: "md", radius: "sm" } },
    TextInput: { defaultProps: { size: "sm" } },
    Textarea: { defaultProps: { size: "sm" } },
    Select: { defaultProps: { size: "sm" } },
    NumberInput: { defaultProps: { size: "sm" } },
    // NavLink has no size of its own: its label is already the small font size.
  },
});
