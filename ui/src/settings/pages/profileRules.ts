// The Profile page's own rule: the head over the name being edited.

/** The Profile page's head: the name being edited (trimmed), else the profile's, else "Your profile". */
export function profileHead(editing: string, saved: string): string {
  const e = editing.trim();
  if (e !== "") return e;
  if (saved.trim() !== "") return saved;
  return "Your profile";
}
