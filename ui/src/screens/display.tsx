// The display rules the screens share with the chat screen (date and day labels, initials, source
// names, timelines), and the small pieces the screens draw with them.
import { dateLabel, dayLabel, initials, sourceLabel, timelineRuns } from "../answer/display";

export { dateLabel, dayLabel, initials, sourceLabel, timelineRuns };
export { SourceIcon } from "../answer/SourceIcon";
export { SourceCard } from "../answer/SourceCard";
export { Timeline } from "../answer/Timeline";
export { timelinePassage } from "../answer/display";

export function Avatar({ name, group = false, large = false }: { name: string; group?: boolean; large?: boolean }) {
  return (
    <span className={`sc-avatar${group ? " group" : ""}${large ? " large" : ""}`} aria-hidden="true">
      {initials(name)}
    </span>
  );
}
