// What the frame mounts above the main area: the settings overlay, the introduction and the tour.
export { SettingsOverlay } from "./Overlay";
export type { GeneralPrefs, OverlayProps, SettingsHost } from "./host";
export type { Page, PageId } from "./rules";
export { Introduction, type IntroProps } from "../intro/Intro";
export { Tour, type TourProps } from "../intro/Tour";
export { TOUR_ATTR } from "../intro/tour";
