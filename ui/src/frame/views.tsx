// The screen drawn for each view, and the overlays above the frame. A view without a screen
// here shows only its header title; each area adds its own lines.
import type { ComponentType } from "react";
import type { ViewKind } from "./view";
import { FrameIntro, FrameSettings } from "../settings/mount";

export const views: Partial<Record<ViewKind, ComponentType>> = {
};

/** The settings overlay, drawn while a settings page is open. */
export const SettingsOverlay: ComponentType | null = FrameSettings;

/** The introduction and the tour, drawn while one is asked for (and unlocked). */
export const IntroOverlay: ComponentType | null = FrameIntro;
