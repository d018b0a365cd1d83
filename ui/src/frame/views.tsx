// The screen drawn for each view. A view without a screen here shows only its header title.
import type { ComponentType } from "react";
import type { ViewKind, ViewProps } from "./view";

export const views: Partial<Record<ViewKind, ComponentType<ViewProps>>> = {
};
