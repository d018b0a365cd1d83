// Sample data for the chat, the source cards and the dialogs: an answer streamed piece by piece
// with citations, search results, chats, people, a suggested action and follow-ups.
import type { AskEvent } from "../bridge/events";
import type { SearchHit } from "../bridge/records";
import { definePreview } from "./registry";

const now = () => Math.floor(Date.now() / 1000);

function sampleHits(): SearchHit[] {
  return [
    {
      chunkId: 1,
      path: "/Users/sam/Notes/Trips/Lisbon.md",
      source: "notes",
      title: "Lisbon.md",
      heading: "Lisbon in March",
      content: "Flights booked for 14 March, back on the 18th.\nHotel near Alfama, three nights.\nAna gets the tram passes.",
      distance: 0.16,
      timestamp: null,
    },
    {
      chunkId: 2,
      path: "whatsapp/ana-lima/2026-12",
      source: "whatsapp",
      title: "Ana Lima",
      heading: "Chat with Ana Lima · Dec 12",
      content:
        "[9:14] Ana Lima: Did you book the flights?\n[9:15] Me: Yes! 14 March, back on the 18th\n[9:16] Ana Lima: Perfect\nI'll sort the tram passes\n[9:20] Me: Thank you 🙏",
      distance: 0.27,
      timestamp: now() - 26 * 3600,
    },
    {
      chunkId: 3,
      path: "mail/inbox/8812",
      source: "mail",
      title: "Your booking is confirmed",
      heading: "Mail: Your booking is confirmed · Dec 9 · from Casa Alfama",
      content: "Dear Sam, your stay from 14 to 17 March is confirmed. Check-in from 15:00.",
      distance: 0.34,
      timestamp: now() - 4 * 86400,
    },
  ];
}

const ANSWER =
  "You fly to Lisbon on **14 March** and come back on the 18th [1, 2].\n\n" +
  "- The hotel is near Alfama, check-in from 15:00 [3]\n" +
  "- Ana said she'd sort the *tram passes* [2]\n\n" +
  "Want me to add a reminder to pack the `travel adapter`?";

let stopped = false;

definePreview({
  ask: async (args, context) => {
    stopped = false;
    const send = (e: AskEvent) => args.onEvent(e);
    await context.wait(500);
    const hits = sampleHits();
    send({ event: "sources", data: { hits } });
    send({ event: "route", data: { engine: "local", label: null, shared: 0, note: null } });
    const words = ANSWER.split(/(?<= )/);
    for (const w of words) {
      if (stopped) {
        send({ event: "done", data: { timings: null, stopped: true } });
        return null;
      }
      await context.wait(35);
      send({ event: "token", data: { text: w } });
    }
    send({ event: "done", data: { timings: { predicted_per_second: 41.7 }, stopped: false } });
    return null;
  },
  cancel_ask: () => {
    stopped = true;
    return null;
  },
  confirm_share: () => null,
  search: () => sampleHits(),
  suggest_action: () => ({ kind: "reminder", title: "Pack the travel adapter", due: null, notes: null }),
  suggest_followups: () => ["When do we fly back?", "Where is the hotel?", "What did Ana say about the tram?"],
  list_chats: () => [
    { prefix: "whatsapp/ana-lima", name: "Ana Lima", lastActive: now() - 3600, source: "whatsapp" },
    { prefix: "imessage/ben-okafor", name: "Ben Okafor", lastActive: now() - 86400, source: "imessage" },
    { prefix: "whatsapp/book-club", name: "Book club", lastActive: now() - 3 * 86400, source: "whatsapp" },
  ],
  people_list: () => [
    { key: "ana lima", name: "Ana Lima", kind: "person", sources: ["whatsapp"], lastContact: now() - 3600, openPromises: 1 },
    { key: "ben okafor", name: "Ben Okafor", kind: "person", sources: ["imessage"], lastContact: now() - 86400, openPromises: 0 },
  ],
  open_note: () => null,
  calendars_list: () => ["Home", "Work"],
  add_event: () => ({ via: "calendar", calendar: "Home" }),
  add_reminder: () => "preview-reminder",
  message_channel: () => ({ kind: "whatsapp", prefix: "whatsapp/ana-lima", address: null, prefill: true, isGroup: false }),
  draft_message: () => ({ text: "Hi Ana! Did the tram passes work out?", draftedBy: "this Mac" }),
  open_message: () => "prefilled",
  set_up_chat_model: () => null,
  open_system_settings: () => null,
});
