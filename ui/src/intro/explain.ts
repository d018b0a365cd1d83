// The four explanation sections, drawn by Settings → How it works and by the introduction's
// middle steps. One piece of data, so both always say the same.
import { wordsFor, type Platform } from "../lib/words";

export type Tone = "mac" | "cloud" | "plain";

export interface DiagramNode {
  title: string;
  line?: string;
  tone: Tone;
}

/** A row of the diagram: nodes joined by arrows, each arrow with an optional label. */
export interface Lane {
  label?: string;
  nodes: DiagramNode[];
  /** arrows[i] joins nodes[i] and nodes[i + 1]; null is an arrow without a label. */
  arrows: (string | null)[];
}

export interface Diagram {
  /** Chips read from, before the first lane (the "tovel" section). */
  chips?: string[];
  chipsArrow?: string;
  lanes: Lane[];
}

export interface Section {
  id: "tovel" | "ask" | "models" | "privacy";
  title: string;
  text: string;
  diagram: Diagram;
}

/** The node of whichever engine answers; off the Mac there is no Apple model to name. */
export function engineNode(engine: string, p: Platform = "mac"): DiagramNode {
  if (engine === "local" || (p !== "mac" && engine !== "cloud")) return { title: "Quillet's model", line: "On this Mac", tone: "mac" };
  if (engine === "cloud") return { title: "Your cloud model", line: "Gets only those passages", tone: "cloud" };
  return { title: "Apple Intelligence", line: "On this Mac", tone: "mac" };
}

// Off the Mac the engines are the local model and a cloud model; Apple's do not exist there.
const MODELS_ELSEWHERE: Section = {
  id: "models",
  title: "The right model for each question",
  // Nothing here promises a download: a build may have none to offer (Settings → Models then says
  // how else the model can answer).
  text: "Quillet's own model answers on this computer once it's set up in Settings → Models. If you'd rather, a cloud model answers with your own API key. You can change this any time in Settings.",
  diagram: {
    lanes: [
      {
        nodes: [
          { title: "Quillet's model", line: "On this computer", tone: "mac" },
          { title: "Your API key", line: "Optional", tone: "cloud" },
        ],
        arrows: ["or your choice"],
      },
    ],
  },
};

const PRIVACY_TEXT_ELSEWHERE =
  "Answers come from your computer by default. If you use your own API key, only passages you allow are sent (WhatsApp and private chats stay here), and every request is listed in Shared history.";

function inWords(node: DiagramNode, p: Platform): DiagramNode {
  const out: DiagramNode = { ...node, title: wordsFor(node.title, p) };
  if (node.line !== undefined) out.line = wordsFor(node.line, p);
  return out;
}

/** The four explanations in the platform's words and with the engines it has. */
export function sections(engine: string, p: Platform = "mac"): Section[] {
  const all = macSections(engine, p);
  if (p === "mac") return all;
  return all.map((s) => {
    if (s.id === "models") return MODELS_ELSEWHERE;
    const text = s.id === "privacy" ? PRIVACY_TEXT_ELSEWHERE : wordsFor(s.text, p);
    const lanes = s.diagram.lanes.map((l) => ({
      ...l,
      nodes: l.nodes.map((n) =>
        n.title === "Deeper answer" ? { title: "Cloud model", line: "With your API key", tone: n.tone } : inWords(n, p),
      ),
    }));
    return { ...s, title: wordsFor(s.title, p), text, diagram: { ...s.diagram, lanes } };
  });
}

function macSections(engine: string, p: Platform): Section[] {
  return [
    {
      id: "tovel",
      title: "Everything stays on this Mac",
      text: "Quillet reads your notes, chats, email and calendar and builds a private search index right here. Nothing is uploaded to do it.",
      diagram: {
        chips: ["Notes & docs", "WhatsApp", "Messages", "Mail", "Calendar"],
        chipsArrow: "read here",
        lanes: [{ nodes: [{ title: "Private index", line: "On this Mac", tone: "mac" }], arrows: [] }],
      },
    },
    {
      id: "ask",
      title: "Ask, and it finds the answer",
      text: "Quillet picks the few passages that matter, and a model writes a short answer. Every fact links back to where it came from, so you can check it.",
      diagram: {
        lanes: [
          {
            nodes: [
              { title: "Your question", tone: "plain" },
              { title: "Finds passages", line: "On this Mac", tone: "mac" },
              engineNode(engine, p),
              { title: "Answer", line: "With sources", tone: "plain" },
            ],
            arrows: [null, null, null],
          },
        ],
      },
    },
    {
      id: "models",
      title: "The right model for each question",
      text: "Apple's built-in model answers by default, with nothing to download. For chats it can't read yet, like Roman Urdu, Quillet's own model steps in. You can change this any time in Settings.",
      diagram: {
        lanes: [
          {
            nodes: [
              { title: "Apple Intelligence", line: "Default · built in", tone: "mac" },
              { title: "Quillet's model", line: "Optional download", tone: "mac" },
              { title: "Your API key", line: "Optional", tone: "cloud" },
            ],
            arrows: ["can't read it", "or your choice"],
          },
        ],
      },
    },
    {
      id: "privacy",
      title: "Nothing leaves without your say",
      text: "Answers come from your Mac by default. If you use deeper answers or your own API key, only passages you allow are sent (WhatsApp and private chats stay here), and every request is listed in Shared history.",
      diagram: {
        lanes: [
          {
            label: " Always",
            nodes: [
              { title: "Index & search", tone: "mac" },
              { title: "On-device answers", tone: "mac" },
            ],
            arrows: [null],
          },
          {
            label: " Only if you choose",
            nodes: [
              { title: "Your privacy rules", line: "Private chats removed", tone: "plain" },
              { title: "Deeper answer", line: "Or your API key", tone: "cloud" },
              { title: "Shared history", line: "Every request listed", tone: "plain" },
            ],
            arrows: [null, null],
          },
        ],
      },
    },
  ];
}
