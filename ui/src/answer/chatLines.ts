// Chat passages (WhatsApp, Messages) hold one message per line: "[9:41] Anna: text". Lines that
// do not start a message continue the one before.

export interface ChatLine {
  time: string;
  sender: string;
  text: string;
}

const MESSAGE = /^\[(\d{1,2}:\d{2})\] ([^:]{1,60}): (.*)$/u;

export function chatLines(content: string): ChatLine[] {
  const out: ChatLine[] = [];
  for (const line of content.split(/\r?\n/)) {
    const m = MESSAGE.exec(line);
    if (m) out.push({ time: m[1], sender: m[2], text: m[3] });
    else if (out.length > 0) out[out.length - 1].text += `\n${line}`;
  }
  return out;
}
