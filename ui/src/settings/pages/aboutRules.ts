// The About page's rules: the promise-finding self-test and the saved labels.
import { plural } from "../rules";

export interface SelfTestLike {
  model: string;
  cases: number;
  precision: number;
  recall: number;
}

export function selfTestRow(s: SelfTestLike | null): { description: string; value: string } {
  if (!s) return { description: "Runs once when a new local model is first used.", value: "Not run yet" };
  return {
    description: `${s.model} · ${s.cases} built-in test conversations`,
    value: `${Math.round(s.precision * 100)}% precise · finds ${Math.round(s.recall * 100)}%`,
  };
}

export const LABELS_FOOTER = "For checking how well promise-finding works. Nothing here leaves this Mac.";

export function labelsSaved(path: string, count: number): string {
  return `Saved ${count} labelled ${plural(count, "conversation")} to ${path}`;
}
