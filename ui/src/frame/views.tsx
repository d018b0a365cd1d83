// The screen drawn for each view, and the overlays above the frame. A view without a screen
// here shows only its header title; each area adds its own lines.
import type { ComponentType } from "react";
import type { ViewKind } from "./view";
import { ChatScreen } from "../chat/ChatScreen";
import { CalendarView, PeopleView, PersonView, PlansView, PlanView, PromisesView, TodayView } from "../screens/views";
import { FrameIntro, FrameSettings } from "../settings/mount";

export const views: Partial<Record<ViewKind, ComponentType>> = {
  chat: ChatScreen,
  today: TodayView,
  calendar: CalendarView,
  people: PeopleView,
  person: PersonView,
  promises: PromisesView,
  topics: PlansView,
  topic: PlanView,
};

/** The settings overlay, drawn while a settings page is open. */
export const SettingsOverlay: ComponentType | null = FrameSettings;

/** The introduction and the tour, drawn while one is asked for (and unlocked). */
export const IntroOverlay: ComponentType | null = FrameIntro;
