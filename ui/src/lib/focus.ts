// Where the focus goes when what had it is gone: after a dialog, overlay or navigation the focus
// lands on the view in front (the chat screen's question field, else the view's heading), never
// on the page's body, so a keyboard user goes on from where they are.

/** The focus is on nothing: the page's body, or an element no longer in the page. */
export function focusLost(): boolean {
  const now = document.activeElement;
  return now === null || now === document.body || now === document.documentElement || !now.isConnected;
}

/** Focuses the view in front: its first control where the view starts with one to type in (the
 *  question field), else its heading. */
export function focusView(): void {
  const field = document.querySelector<HTMLElement>(".main .composer-input");
  const target = field ?? document.querySelector<HTMLElement>(".main .header-title");
  target?.focus({ preventScroll: true });
}

/** After the current update has been drawn (and any dialog has given the focus back), focuses
 *  the view in front if the focus was lost. */
export function focusViewIfLost(): void {
  requestAnimationFrame(() =>
    setTimeout(() => {
      if (focusLost()) focusView();
    }, 0),
  );
}
