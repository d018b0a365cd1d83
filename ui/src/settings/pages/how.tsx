// How it works: the four explanation sections for the engine in use, and the ways into the
// introduction and the tour.
import { Explanation, Legend } from "../../intro/Diagram";
import { sections } from "../../intro/explain";
import type { PageProps } from "../page";
import { Head, LinkButton } from "../parts";
import { here, platform } from "../../lib/platform";

export function HowPage({ host, open }: PageProps) {
  return (
    <div className="set-page-body">
      <Head title="How it works" line="What Quillet does with your data, and what never leaves this Mac." />
      <div className="set-buttons">
        <button type="button" className="set-button set-button-primary" onClick={host.startTour}>
          Take the tour
        </button>
        <button type="button" className="set-button" onClick={host.showIntro}>
          Show the intro again
        </button>
      </div>
      <Legend />
      {sections(host.engine, platform).map((s) => (
        <Explanation key={s.id} section={s} />
      ))}
      <p className="set-closing">
        Change which model answers in <LinkButton onClick={() => open({ id: "models" })}>Models</LinkButton>
        {here(", and what may leave this Mac in ")}
        <LinkButton onClick={() => open({ id: "privacy" })}>Privacy</LinkButton>.
      </p>
    </div>
  );
}
