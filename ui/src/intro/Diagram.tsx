// An explanation section drawn with its diagram: boxes and arrows in HTML and CSS.
import { ArrowRight } from "lucide-react";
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

/** An arrow and the box it points at, kept on one row: a flow that wraps breaks before an arrow,
 *  never between an arrow and its box. */
function Step({ label, node }: { label: string | null | undefined; node: DiagramNode }) {
  return (
    <div className="dg-step">
      <Arrow label={label} />
      <Node node={node} />
    </div>
  );
}

function LaneView({ lane }: { lane: Lane }) {
  return (
    <div className="dg-lane">
      {lane.label && <div className="dg-lane-label">{lane.label}</div>}
      <div className="dg-flow">
        {lane.nodes.map((n, i) =>
          i === 0 ? (
            <Node key={n.title} node={n} />
          ) : (
            <Step key={n.title} label={lane.arrows[i - 1]} node={n} />
          ),
        )}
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
          {d.lanes[0] && <Step label={d.chipsArrow} node={d.lanes[0].nodes[0]} />}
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
