// A person's or plan's excerpts grouped into runs of the same day, each as a closed card.
import type { TimelineItem } from "../bridge/records";
import { timelinePassage, timelineRuns } from "./display";
import { SourceCard } from "./SourceCard";

export function Timeline({ items, tagOf }: { items: readonly TimelineItem[]; tagOf?: (item: TimelineItem) => string | undefined }) {
  return (
    <div className="timeline">
      {timelineRuns(items).map((run, i) => (
        <section key={i} className="timeline-run">
          <h3 className="timeline-day">{run.day}</h3>
          {run.items.map((item, j) => (
            <SourceCard key={j} passage={timelinePassage(item)} noMatch tag={tagOf?.(item)} />
          ))}
        </section>
      ))}
    </div>
  );
}
