// The screens of this folder as the frame's views draw them.
import { CalendarScreen } from "./calendar/CalendarScreen";
import { useView } from "./host";
import { PeopleScreen } from "./people/PeopleScreen";
import { PersonScreen } from "./people/PersonScreen";
import { PlanScreen, PlansScreen } from "./plans/PlansScreen";
import { PromisesScreen } from "./promises/PromisesScreen";
import { TodayScreen } from "./today/TodayScreen";
import "./screens.css";

export { CalendarScreen as CalendarView, PeopleScreen as PeopleView, PlansScreen as PlansView };
export { PromisesScreen as PromisesView, TodayScreen as TodayView };

export function PersonView() {
  const view = useView();
  return view?.kind === "person" ? <PersonScreen personKey={view.key} /> : null;
}

export function PlanView() {
  const view = useView();
  return view?.kind === "topic" ? <PlanScreen id={view.id} /> : null;
}
