// An explanation section drawn with its diagram: boxes and arrows in HTML and CSS.
import { ArrowRight } from "lucide-react";
import { Fragment } from "react";
import type { DiagramNode, Lane, Section } from "./explain";
import { here } from "../lib/platform";

function Node({ node }: { node: DiagramNode }) {
  return (
    <div className={`dg-node dg-${node.tone}`}>
      <span className="dg-node-title">{node.title}</span>
      {node.line && <span className="dg-node-line">{node.line}</span>}
    </div>
  );
}

function Arrow({ label }: { label: string | null | undefined }) {
  return (
    <div className="dg-arrow" aria-hidden={label ? undefined : true}>
      {label && <span className="dg-arrow-label">{label}</span>}
      <ArrowRight aria-hidden size={16} />
    </div>
  );
}

function LaneView({ lane }: { lane: Lane }) {
  return (
    <div className="dg-lane">
      {lane.label && <div className="dg-lane-label">{lane.label}</div>}
      <div className="dg-flow">
        {lane.nodes.map((n, i) => (
          <Fragment key={n.title}>
            {i > 0 && <Arrow label={lane.arrows[i - 1]} />}
            <Node node={n} />
          </Fragment>
        ))}
      </div>
    </div>
  );
}

export function Diagram({ section }: { section: Section }) {
  const d = section.diagram;
  return (
    <div className="dg" role="group" aria-label={section.title}>
      {d.chips && (
        <div className="dg-flow">
          <div className="dg-chips">
            {d.chips.map((c) => (
              <span key={c} className="dg-chip">
                {c}
              </span>
            ))}
          </div>
          <Arrow label={d.chipsArrow} />
          {d.lanes[0] && <Node node={d.lanes[0].nodes[0]} />}
        </div>
      )}
      {!d.chips && d.lanes.map((l, i) => <LaneView key={i} lane={l} />)}
    </div>
  );
}

export function Explanation({ section, heading = "h3" }: { section: Section; heading?: "h2" | "h3" }) {
  const H = heading;
  return (
    <section className="dg-section">
      <H className="dg-title">{section.title}</H>
      <p className="dg-text">{section.text}</p>
      <Diagram section={section} />
    </section>
  );
}

export function Legend() {
  return (
    <p className="dg-legend">
      <span className="dg-swatch dg-mac" aria-hidden />
      {here(" On this Mac ")}
      <span className="dg-swatch dg-cloud" aria-hidden />
      {here(" Leaves this Mac, only if you choose")}
    </p>
  );
}
