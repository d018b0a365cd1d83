// The screens of this folder as the frame's views draw them.
import type { ViewProps } from "../frame/view";
import { CalendarScreen } from "./calendar/CalendarScreen";
import { PeopleScreen } from "./people/PeopleScreen";
import { PersonScreen } from "./people/PersonScreen";
import { PlanScreen, PlansScreen } from "./plans/PlansScreen";
import { PromisesScreen } from "./promises/PromisesScreen";
import { TodayScreen } from "./today/TodayScreen";
import "./screens.css";

export function TodayView() {
  return <TodayScreen />;
}

export function CalendarView() {
  return <CalendarScreen />;
}

export function PeopleView() {
  return <PeopleScreen />;
}

export function PersonView({ view }: ViewProps) {
  return view.kind === "person" ? <PersonScreen personKey={view.key} /> : null;
}

export function PromisesView() {
  return <PromisesScreen />;
}

export function PlansView() {
  return <PlansScreen />;
}

export function PlanView({ view }: ViewProps) {
  return view.kind === "topic" ? <PlanScreen id={view.id} /> : null;
}
