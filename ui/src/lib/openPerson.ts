// Opening a person by a name drawn on screen (a chip under an answer, a group on a person's
// page): the person whose key the name reduces to, else the group of that key. Nothing opens
// without a match or when the list cannot be read.
import { bridge } from "../bridge";
import { reduceName } from "../answer/display";
import type { View } from "../frame/view";

export async function openPersonByName(name: string, navigate: (view: View) => void): Promise<void> {
  const key = reduceName(name);
  const people = await bridge.invoke("people_list", { query: "" }).catch(() => []);
  const match = people.find((p) => p.key === key) ?? people.find((p) => p.key === `group:${key}`);
  if (match) navigate({ kind: "person", key: match.key });
}
