// An answer drawn from its text: every piece of it is a text node; only citations are buttons.
import { Fragment, memo, useMemo, type ReactNode } from "react";
import { shownText } from "../lib/text";
import { parseBlocks, parseInline, type Block } from "./text";
import "./answer.css";

export interface AnswerTextProps {
  answer: string;
  /** The answer is still streaming: a blinking caret follows the last block. */
  streaming?: boolean;
  /** Title of passage n (counted from 1) for a citation's tooltip. */
  titleOf?: (n: number) => string | undefined;
  onCite?: (n: number) => void;
}

// Lines are memoised by their text: while an answer streams only its last line changes, so only
// that line is parsed and drawn again.
const Line = memo(function Line({ text, titleOf, onCite }: { text: string } & Pick<AnswerTextProps, "titleOf" | "onCite">) {
  const nodes = parseInline(text);
  return (
    <>
      {nodes.map((n, i) => {
        switch (n.kind) {
          case "text":
            return <Fragment key={i}>{n.text}</Fragment>;
          case "strong":
            return <strong key={i}>{n.text}</strong>;
          case "code":
            return <code key={i}>{n.text}</code>;
          case "em":
            return <em key={i}>{n.text}</em>;
          case "cite":
            return (
              <span key={i} className="cites">
                {n.numbers.map((num, j) => (
                  <button key={j} type="button" className="cite" title={titleOf?.(num)} onClick={() => onCite?.(num)}>
                    {num}
                  </button>
                ))}
              </span>
            );
        }
      })}
    </>
  );
});

function BlockView({ block, ...rest }: { block: Block } & Pick<AnswerTextProps, "titleOf" | "onCite">) {
  switch (block.kind) {
    case "paragraph":
      return (
        <p>
          {block.lines.map((line, i) => (
            <Fragment key={i}>
              {i > 0 && <br />}
              <Line text={line} {...rest} />
            </Fragment>
          ))}
        </p>
      );
    case "heading":
      return (
        <p className="answer-heading">
          <Line text={block.text} {...rest} />
        </p>
      );
    case "bullets":
      return (
        <ul>
          {block.items.map((item, i) => (
            <li key={i}>
              <Line text={item} {...rest} />
            </li>
          ))}
        </ul>
      );
    case "numbered":
      return (
        <ol start={block.start}>
          {block.items.map((item, i) => (
            <li key={i}>
              <Line text={item} {...rest} />
            </li>
          ))}
        </ol>
      );
  }
}

export const AnswerText = memo(function AnswerText({ answer, streaming, titleOf, onCite }: AnswerTextProps) {
  const blocks = useMemo(() => parseBlocks(shownText(answer)), [answer]);
  const out: ReactNode[] = blocks.map((b, i) => <BlockView key={i} block={b} titleOf={titleOf} onCite={onCite} />);
  return (
    <div className="answer-text">
      {out}
      {streaming && <span className="caret" aria-hidden="true" />}
    </div>
  );
});
