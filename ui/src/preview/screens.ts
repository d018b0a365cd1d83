// Sample data for the Promises, People, Today, Calendar and Plans screens, built around a given
// time so the browser tests can pin it and the preview can use the present.
import type {
  Brief,
  CalendarRange,
  CalEvent,
  CalReminder,
  ExtractionStatus,
  Fact,
  PersonDetail,
  PersonSummary,
  PromiseQuality,
  TimelineItem,
  TopicDetail,
  TopicSummary,
  TrackRecord,
} from "../bridge/records";
import { definePreview } from "./registry";

const DAY = 86_400;
const HOUR = 3_600;

/** Local midnight of the day `days` after the day of `now` (seconds), plus `hours`. */
function at(now: number, days: number, hours = 0, minutes = 0): number {
  const d = new Date(now * 1000);
  const m = new Date(d.getFullYear(), d.getMonth(), d.getDate() + days, hours, minutes);
  return Math.floor(m.getTime() / 1000);
}

export interface ScreensSample {
  promisesMe: Fact[];
  promisesThem: Fact[];
  donePromises: Fact[];
  record: TrackRecord;
  quality: PromiseQuality;
  statusDone: ExtractionStatus;
  statusFirstPass: ExtractionStatus;
  people: PersonSummary[];
  person: PersonDetail;
  brief: Brief;
  topics: TopicSummary[];
  topic: TopicDetail;
  range: CalendarRange;
}

export function screensSample(now: number): ScreensSample {
  const fact = (over: Partial<Fact> & { id: number; text: string }): Fact => ({
    path: `imessage://chat/ana/${over.id}`,
    source: "imessage",
    kind: "promise",
    direction: "me",
    personKey: "ana lopez",
    personName: "Ana Lopez",
    due: null,
    ts: now - 2 * DAY,
    status: "open",
    quote: null,
    confidence: 0.92,
    resolvedAt: null,
    resolvedBy: null,
    resolvedQuote: null,
    reminderId: null,
    ...over,
  });

  const promisesMe: Fact[] = [
    fact({ id: 1, text: "Send Ana the flight details", due: at(now, -1, 18), quote: "I'll send you the flights tonight" }),
    fact({ id: 2, text: "Book the restaurant for Saturday", due: at(now, 1, 12), reminderId: "x-apple-reminder://R1" }),
    fact({ id: 3, text: "Return the drill", personKey: "bo ek", personName: "Bo Ek", confidence: 0.79, ts: now - 3 * DAY }),
    fact({ id: 4, text: "Call the landlord", personKey: null, personName: null, reminderId: "-", ts: now - 5 * DAY }),
  ];
  const promisesThem: Fact[] = [
    fact({
      id: 11,
      direction: "them",
      text: "Share the photos from the trip",
      personKey: "bo ek",
      personName: "Bo Ek",
      due: at(now, 3, 9),
      quote: "I'll share them this weekend",
      confidence: 0.8,
      source: "whatsapp",
    }),
    fact({ id: 12, direction: "them", text: "Confirm the dinner time", confidence: null }),
  ];
  const donePromises: Fact[] = [
    fact({
      id: 21,
      text: "Pay back the concert tickets",
      status: "done",
      resolvedBy: "auto",
      resolvedQuote: "Got the money, thanks!",
      resolvedAt: now - DAY,
      confidence: 0.5,
    }),
    fact({ id: 22, text: "Pick up the dry cleaning", status: "done", resolvedBy: "reminders", resolvedAt: now - 2 * DAY }),
  ];

  const record: TrackRecord = {
    kept: 6,
    keptWithDue: 4,
    onTime: 3,
    open: 4,
    overdue: 1,
    closedForYou: 2,
    owedKept: 1,
    owedOpen: 2,
    days: 90,
  };
  const quality: PromiseQuality = {
    hidingUnsure: true,
    hidden: 2,
    dismissRate: 0.6,
    verdicts: 20,
    selftest: null,
    warning: null,
  };
  const statusDone: ExtractionStatus = {
    done: 40,
    total: 40,
    running: false,
    paused: null,
    firstPassDone: true,
    etaSeconds: null,
    days: 30,
    shownDays: 30,
    stopped: false,
    cloud: false,
  };
  const statusFirstPass: ExtractionStatus = {
    ...statusDone,
    done: 12,
    total: 40,
    running: true,
    firstPassDone: false,
    etaSeconds: 600,
    days: 30,
    shownDays: 0,
  };

  const people: PersonSummary[] = [
    { key: "ana lopez", name: "Ana Lopez", kind: "person", sources: ["imessage", "whatsapp"], lastContact: now - HOUR, openPromises: 3 },
    { key: "bo ek", name: "Bo Ek", kind: "person", sources: ["whatsapp"], lastContact: now - 3 * DAY, openPromises: 2 },
    { key: "chris", name: "Chris", kind: "person", sources: ["mail"], lastContact: null, openPromises: 0 },
    { key: "group:lisbon trip", name: "Lisbon trip", kind: "group", sources: ["whatsapp"], lastContact: now - 2 * HOUR, openPromises: 1 },
  ];

  const excerpt = (over: Partial<TimelineItem> & { path: string; ts: number }): TimelineItem => ({
    source: "imessage",
    heading: "Chat with Ana Lopez",
    content: "[09:12] Ana Lopez: Did you get the flights?\n[09:15] Me: Sending them tonight",
    mention: false,
    ...over,
  });

  const person: PersonDetail = {
    person: people[0]!,
    conversations: [["imessage://chat/ana", "imessage"]],
    timeline: [
      excerpt({ path: "imessage://chat/ana/1", ts: now - HOUR }),
      excerpt({
        path: "whatsapp://group/lisbon/3",
        ts: now - DAY - HOUR,
        source: "whatsapp",
        heading: "Lisbon trip · group with Ana Lopez",
        content: "[20:01] Bo Ek: Ana said she booked the hotel",
        mention: true,
      }),
    ],
    promises: [promisesMe[0]!, promisesMe[1]!, promisesThem[1]!],
    decisions: [
      fact({ id: 31, kind: "decision", direction: null, text: "We fly on Friday morning", ts: now - 4 * DAY }),
    ],
    upcoming: [
      excerpt({
        path: "calendar://week/2026-13",
        ts: now + DAY,
        source: "calendar",
        heading: "Calendar week",
        content: "Week of appointments\nDentist at 9\nDinner with Ana at 20:00",
      }),
    ],
    groups: ["Lisbon trip", "Book club"],
    reliability: { youKept: 4, youTotal: 5, theyKept: 2, theyTotal: 3 },
  };

  const brief: Brief = {
    today: [
      {
        event: { start: at(now, 0, 13), end: at(now, 0, 14), allDay: false, title: "Lunch with Ana", place: "Café Lento", notes: null, calendar: "Home" },
        people: [
          {
            key: "ana lopez",
            name: "Ana Lopez",
            open: ["Send Ana the flight details"],
            lastMessage: "Did you get the flights?",
            lastTs: now - HOUR,
          },
        ],
      },
      {
        event: { start: at(now, 0), end: at(now, 1), allDay: true, title: "Office closed", place: null, notes: null, calendar: "Work" },
        people: [],
      },
    ],
    tomorrow: [
      {
        event: { start: at(now, 1, 9, 30), end: null, allDay: false, title: "Dentist", place: null, notes: null, calendar: "Home" },
        people: [],
      },
    ],
    due: [promisesMe[0]!, promisesThem[0]!, fact({ id: 13, direction: "them", text: "Bring the tent", personKey: null, personName: null, due: at(now, 0, 20) })],
    waitingOnYou: [
      { key: "bo ek", name: "Bo Ek", source: "whatsapp", text: "Are you coming on Sunday?", ts: now - 5 * HOUR, question: true },
      { key: "chris", name: "Chris", source: "mail", text: "Here are the notes from the meeting", ts: now - DAY, question: false },
    ],
    decisions: [
      fact({ id: 31, kind: "decision", direction: null, text: "We fly on Friday morning", ts: now - 4 * DAY }),
      fact({ id: 32, kind: "decision", direction: null, text: "Budget is 1200 for the hotel", personKey: null, personName: null }),
    ],
    openPromises: 6,
    goingQuiet: [
      { key: "dana", name: "Dana Whit", usualDays: 1, sinceDays: 12, lastTs: now - 12 * DAY },
      { key: "eli", name: "Eli", usualDays: 3.2, sinceDays: 21, lastTs: now - 21 * DAY },
    ],
    record,
  };

  const topic = (over: Partial<TopicSummary> & { id: number; title: string }): TopicSummary => ({
    summary: "Flights booked; the hotel is still open.",
    status: "planning",
    decided: [],
    open: [],
    next: null,
    items: 4,
    sources: ["whatsapp", "imessage"],
    people: [],
    firstTs: now - 20 * DAY,
    lastTs: now - DAY,
    ...over,
  });

  const topics: TopicSummary[] = [
    topic({
      id: 1,
      title: "Lisbon trip",
      decided: ["Fly on Friday morning", "Budget 1200 for the hotel"],
      open: ["Which hotel?", "Who books the car?"],
      next: { ts: at(now, 1, 10), allDay: false, what: "Book hotel" },
      people: [
        ["ana lopez", "Ana Lopez"],
        ["group:lisbon trip", "Lisbon trip"],
      ],
    }),
    topic({
      id: 2,
      title: "New sofa",
      status: "decided",
      summary: "Going with the grey one.",
      decided: ["The grey one"],
      open: ["Delivery date"],
      next: { ts: at(now, 3), allDay: true, what: "New sofa" },
      people: [["bo ek", "Bo Ek"]],
    }),
    topic({
      id: 3,
      title: "Garden party",
      summary: "Planning for next month.",
      next: { ts: now - 3 * DAY, allDay: true, what: "Send invitations" },
      open: ["Menu"],
    }),
    topic({ id: 4, title: "Car service", status: "done", summary: "Done in February.", open: ["Receipt"], next: null }),
  ];

  const topicDetail: TopicDetail = {
    topic: topics[0]!,
    timeline: Array.from({ length: 10 }, (_, i) =>
      excerpt({
        path: `whatsapp://group/lisbon/${i}`,
        ts: now - i * DAY - HOUR,
        source: "whatsapp",
        heading: "Lisbon trip · group with Ana Lopez, Bo Ek",
        content: `[10:0${i % 10}] Ana Lopez: Hotel idea number ${i + 1}`,
      }),
    ),
    promises: [promisesMe[0]!, promisesThem[0]!],
    decisions: [],
  };

  const ev = (over: Partial<CalEvent> & { id: string; title: string; start: number }): CalEvent => ({
    end: null,
    allDay: false,
    calendar: "Home",
    calendarId: 1,
    color: "#3b82f6",
    location: null,
    notes: null,
    ...over,
  });
  const rem = (over: Partial<CalReminder> & { id: string; title: string }): CalReminder => ({
    notes: null,
    due: null,
    allDay: false,
    completed: false,
    completedAt: null,
    flagged: false,
    priority: 0,
    list: "Reminders",
    appleId: `apple-${over.id}`,
    ...over,
  });

  const range: CalendarRange = {
    events: [
      ev({ id: "e1", title: "Lunch with Ana", start: at(now, 0, 13), end: at(now, 0, 14), location: "Café Lento", notes: "Bring the guidebook" }),
      ev({ id: "e2", title: "Office closed", start: at(now, 0), end: at(now, 1), allDay: true, calendar: "Work", calendarId: 2, color: "#ef4444" }),
      ev({ id: "e3", title: "Lisbon", start: at(now, 1), end: at(now, 4), allDay: true, calendar: "Travel", calendarId: 3, color: "not-a-colour" }),
      ev({ id: "e4", title: "Night train", start: at(now, 1, 22), end: at(now, 2, 2) }),
      ev({ id: "e5", title: "Open-ended", start: at(now, -2, 8) }),
      ev({ id: "e6", title: "Pay rent", start: at(now, 4, 9), calendar: "Scheduled Reminders", calendarId: 4, color: null }),
      ev({ id: "e7", title: "Standup", start: at(now, 0, 9), end: at(now, 0, 9, 15), calendar: "Work", calendarId: 2, color: "#ef4444" }),
      ev({ id: "e8", title: "Gym", start: at(now, 0, 18), end: at(now, 0, 19) }),
    ],
    reminders: [
      rem({ id: "r1", title: "  pay RENT ", due: at(now, 4, 9), priority: 3, flagged: true }),
      rem({ id: "r2", title: "Buy milk", due: at(now, 0, 17), priority: 1 }),
      rem({ id: "r3", title: "Renew passport", due: at(now, -3, 9), priority: 2 }),
      rem({ id: "r4", title: "Water plants", due: at(now, 0), allDay: true, completed: true, completedAt: now - HOUR }),
      rem({ id: "r5", title: "Call the bank", flagged: true }),
      rem({ id: "r6", title: "Read the lease" }),
      rem({ id: "r7", title: "Old reminder from another Mac", due: at(now, -2, 12), appleId: null }),
    ],
    calendarError: null,
    remindersError: null,
  };

  return {
    promisesMe,
    promisesThem,
    donePromises,
    record,
    quality,
    statusDone,
    statusFirstPass,
    people,
    person,
    brief,
    topics,
    topic: topicDetail,
    range,
  };
}

// The preview answers from the present.
const nowSeconds = () => Math.floor(Date.now() / 1000);

definePreview({
  daily_brief: () => screensSample(nowSeconds()).brief,
  topics_list: () => screensSample(nowSeconds()).topics,
  topic_detail: ({ id }) => {
    const s = screensSample(nowSeconds());
    const t = s.topics.find((x) => x.id === id);
    return t ? { ...s.topic, topic: t } : null;
  },
  plans_health: () => null,
  refresh_topics: () => null,
  plan_feedback: () => null,
  dismiss_drift: () => null,
  people_list: ({ query }) => {
    const q = (query ?? "").toLowerCase();
    return screensSample(nowSeconds()).people.filter((p) => p.key.includes(q));
  },
  person_detail: ({ key }) => {
    const s = screensSample(nowSeconds());
    const p = s.people.find((x) => x.key === key);
    return p ? { ...s.person, person: p } : null;
  },
  track_record: () => screensSample(nowSeconds()).record,
  promise_quality: () => screensSample(nowSeconds()).quality,
  reminders_auto: () => false,
  set_reminders_auto: ({ on }) => ({ added: on ? 1 : 0, closed: 0, ticked: 0 }),
  set_promise_status: () => null,
  promise_to_reminder: () => "x-apple-reminder://preview",
  set_extraction_stopped: () => null,
  set_extraction_days: () => null,
  calendar_range: () => screensSample(nowSeconds()).range,
  set_reminder_completed: () => null,
});
