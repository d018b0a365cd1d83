// The screen drawn for each view, and the overlays above the frame. A view without a screen
// here shows only its header title; each area adds its own lines.
//
// Only the first screen (Today) is part of the code the page runs at start; every other screen
// and both overlays are fetched the first time they are drawn, so a window that sits open on the
// first screen neither parses nor keeps the rest.
import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import type { ViewKind } from "./view";
import { TodayScreen as TodayView } from "../screens/today/TodayScreen";
import "../screens/screens.css";

const loadChat = () => import("../chat/ChatScreen").then((m) => ({ default: m.ChatScreen }));
const loadScreens = () => import("../screens/views");
const loadMount = () => {
  // The introduction and the settings' tour both end on the chat screen.
  void loadChat();
  return import("../settings/mount");
};

// Drawn while its code arrives: nothing, for the few milliseconds a local fetch takes.
function later(component: LazyExoticComponent<ComponentType>): ComponentType {
  const Later = component;
  return function LaterView() {
    return (
      <Suspense fallback={null}>
        <Later />
      </Suspense>
    );
  };
}

export const views: Partial<Record<ViewKind, ComponentType>> = {
  chat: later(lazy(loadChat)),
  today: TodayView,
  calendar: later(lazy(() => loadScreens().then((m) => ({ default: m.CalendarView })))),
  people: later(lazy(() => loadScreens().then((m) => ({ default: m.PeopleView })))),
  person: later(lazy(() => loadScreens().then((m) => ({ default: m.PersonView })))),
  promises: later(lazy(() => loadScreens().then((m) => ({ default: m.PromisesView })))),
  topics: later(lazy(() => loadScreens().then((m) => ({ default: m.PlansView })))),
  topic: later(lazy(() => loadScreens().then((m) => ({ default: m.PlanView })))),
};

/** The settings overlay, drawn while a settings page is open. */
export const SettingsOverlay: ComponentType | null = later(
  lazy(() => loadMount().then((m) => ({ default: m.FrameSettings }))),
);

/** The introduction and the tour, drawn while one is asked for (and unlocked). */
export const IntroOverlay: ComponentType | null = later(lazy(() => loadMount().then((m) => ({ default: m.FrameIntro }))));
