// Stored values the frame's browser tests start from.
export function storedConversation(id: string, title: string, updatedAt: number, extra: Record<string, unknown> = {}) {
  return {
    id,
    title,
    createdAt: updatedAt,
    updatedAt,
    pinned: false,
    turns: [
      {
        id: `${id}-t1`,
        mode: "ask",
        question: title,
        scope: { kind: "all" },
        think: false,
        engine: "local",
        hits: [],
        thinking: "",
        answer: "An answer.",
        status: "done",
        startedAt: updatedAt,
        finishedAt: updatedAt,
      },
    ],
    ...extra,
  };
}

export function storage(conversations: unknown[], prefs?: unknown): Record<string, string> {
  const s: Record<string, string> = { "vantel.conversations.v1": JSON.stringify(conversations) };
  if (prefs !== undefined) s["vantel.prefs.v2"] = JSON.stringify(prefs);
  return s;
}

export const onboarded = { app: { onboarded: true } };
