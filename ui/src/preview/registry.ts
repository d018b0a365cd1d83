// The sample data the preview answers from. Each area registers its own answers (see
// ./index.ts); a later registration of the same command replaces an earlier one.
import type { ArgsOf, CommandName, ResultOf } from "../bridge/commands";
import type { BroadcastMap, BroadcastName } from "../bridge/events";

export interface PreviewContext {
  /** Sends a broadcast to the page's listeners, as the window would. */
  broadcast<E extends BroadcastName>(event: E, payload: BroadcastMap[E]): void;
  /** Resolves after `ms` milliseconds. */
  wait(ms: number): Promise<void>;
}

export type PreviewHandler<C extends CommandName> = (
  args: ArgsOf<C>,
  context: PreviewContext,
) => ResultOf<C> | Promise<ResultOf<C>>;

export type PreviewHandlers = { [C in CommandName]?: PreviewHandler<C> };

const handlers: PreviewHandlers = {};

export function definePreview(more: PreviewHandlers): void {
  Object.assign(handlers, more);
}

export function previewHandler<C extends CommandName>(command: C): PreviewHandler<C> | undefined {
  return handlers[command] as PreviewHandler<C> | undefined;
}
