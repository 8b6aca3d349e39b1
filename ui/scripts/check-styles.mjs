// Mantine's styles are imported one component at a time (src/main.tsx and
// src/dashboard/mantineStyles.ts). A component used without its styles draws
// unstyled, and no unit test sees it: this fails the build instead. Every Mantine
// class the built code names must be defined by the built CSS.
import { readdirSync, readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

// The built output's directory: the first argument, else vite's default.
const assets = process.argv[2] ? pathToFileURL(`${process.argv[2]}/assets/`) : new URL("../dist/assets/", import.meta.url);
const files = readdirSync(assets);
const text = (ending) =>
  files
    .filter((name) => name.endsWith(ending))
    .map((name) => readFileSync(new URL(name, assets), "utf8"))
    .join("\n");
const classes = (source, pattern) => new Set([...source.matchAll(pattern)].map((match) => match[1]));

const mantine = classes(readFileSync(new URL("../node_modules/@mantine/core/styles.css", import.meta.url), "utf8"), /\.(m_[0-9a-f]{8})/g);
const shipped = classes(text(".css"), /\.(m_[0-9a-f]{8})/g);
const named = classes(text(".js"), /\b(m_[0-9a-f]{8})\b/g);
const missing = [...named].filter((name) => mantine.has(name) && !shipped.has(name));

if (missing.length > 0) {
  const css = readdirSync(new URL("../node_modules/@mantine/core/styles/", import.meta.url)).filter(
    (name) => !name.includes(".layer."),
  );
  for (const name of missing) {
    const owners = css.filter((file) =>
      readFileSync(new URL(`../node_modules/@mantine/core/styles/${file}`, import.meta.url), "utf8").includes(name),
    );
    console.error(`Mantine class ${name} is used but not styled; import @mantine/core/styles/${owners.join(" or ")}`);
  }
  process.exit(1);
}
console.log(`Mantine styles: all ${named.size} classes the code names are styled.`);
