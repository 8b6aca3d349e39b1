import {
  ActionIcon,
  Badge,
  Button,
  createTheme,
  NumberInput,
  SegmentedControl,
  Select,
  Textarea,
  TextInput,
} from "@mantine/core";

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
  components: {
    Button: Button.extend({ defaultProps: { size: "sm", radius: "sm" } }),
    Badge: Badge.extend({ defaultProps: { size: "sm", radius: "sm" } }),
    SegmentedControl: SegmentedControl.extend({ defaultProps: { size: "sm", radius: "sm" } }),
    ActionIcon: ActionIcon.extend({ defaultProps: { size: "md", radius: "sm" } }),
    TextInput: TextInput.extend({ defaultProps: { size: "sm" } }),
    Textarea: Textarea.extend({ defaultProps: { size: "sm" } }),
    Select: Select.extend({ defaultProps: { size: "sm" } }),
    NumberInput: NumberInput.extend({ defaultProps: { size: "sm" } }),
    // NavLink has no size of its own: its label is already the small font size.
  },
});
