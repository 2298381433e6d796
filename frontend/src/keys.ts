// A key text (a modulus in hex) is far wider than the window: show its head and tail.
// Counted in characters, not UTF-16 units, so no character is ever cut in half.
export function shortenKey(key: string): string {
  const characters = Array.from(key);
  return `${characters.slice(0, 20).join("")}....${characters.slice(-24).join("")}`;
}
