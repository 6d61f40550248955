// Imported by main.mjs.
export function describe(what) {
  return `${what} ran`;
}
