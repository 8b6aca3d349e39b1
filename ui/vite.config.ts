import { defineConfig, type Plugin } from "vitest/config";

// The page is served from the shell's own URI scheme, never cross-origin.
function withoutCrossorigin(): Plugin {
  return {
    name: "quillfen-without-crossorigin",
    transformIndexHtml: (html) => html.replace(/ crossorigin(="[^"]*")?/g, ""),
  };
}

// JSX through esbuild's automatic runtime: no React plugin needed.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  plugins: [withoutCrossorigin()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The logos stay files of their own beside the bundle.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1200,
    rollupOptions: {
      onwarn(warning, warn) {
        // Mantine marks its modules "use client"; meaningless in a single bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    css: false,
    testTimeout: 30_000,
  },
});
