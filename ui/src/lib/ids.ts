// Identifiers of conversations and turns: eight random base-36 digits, then the time in base 36.
export function newId(now: number = Date.now()): string {
  let head = "";
  for (let i = 0; i < 8; i++) head += Math.floor(Math.random() * 36).toString(36);
  return head + now.toString(36);
}
