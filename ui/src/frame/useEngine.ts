// The answer engine: which one a question goes to now, choosing one, and what a changed cloud
// connection does to the choice. Before the answer-engine status is known, the choice is the
// stored "use the cloud" preference.
import { useCallback } from "react";
import { bridge, errorText } from "../bridge";
import type { AiStatus, CloudStatus, Health } from "../bridge/records";
import type { Now } from "./now";
import type { Prefs, Section, SectionChange } from "./prefs";
import { engineInUse, type EngineId } from "./status";

interface EngineDeps {
  latest: Now;
  fresh: (kind: string) => () => boolean;
  aiStatus: AiStatus | null;
  health: Health | null;
  cloudStatus: CloudStatus | null;
  prefs: Prefs;
  setPrefs<S extends Section>(section: S, change: SectionChange<S>): void;
  setAiStatus(status: AiStatus): void;
  setCloudStatus(status: CloudStatus): void;
  refreshAiStatus(refresh: boolean): void;
  showToast(text: string): void;
}

export function useEngine(d: EngineDeps) {
  const { latest, fresh, setPrefs, setAiStatus, setCloudStatus, refreshAiStatus, showToast } = d;
  const engine: EngineId = engineInUse(d.aiStatus, d.health, d.cloudStatus, d.prefs.app);

  const chooseEngine = useCallback(
    async (id: EngineId | null, extra: { autoPrivateCloud?: boolean } = {}) => {
      const ai = latest.current.aiStatus;
      if (!ai) {
        setPrefs("app", { useCloud: id === "cloud" });
        return;
      }
      const choice = id === "privateCloud" ? "apple" : id;
      try {
        const s = await bridge.invoke("set_ai_settings", { settings: { ...ai.settings, ...extra, choice } });
        setAiStatus(s);
      } catch (e) {
        showToast(errorText(e));
      }
    },
    [latest, setPrefs, setAiStatus, showToast],
  );

  const changeCloudStatus = useCallback(
    (s: CloudStatus) => {
      const before = latest.current.cloudStatus;
      fresh("cloud");
      setCloudStatus(s);
      const hadProvider = before?.provider != null;
      if (s.provider !== null && !hadProvider) void chooseEngine("cloud");
      else if (s.provider === null && latest.current.aiStatus?.settings.choice === "cloud") void chooseEngine(null);
      else if (s.provider === null && !latest.current.aiStatus && latest.current.prefs.app.useCloud)
        setPrefs("app", { useCloud: false });
      else refreshAiStatus(false);
    },
    [latest, fresh, setCloudStatus, chooseEngine, refreshAiStatus, setPrefs],
  );

  return { engine, chooseEngine, changeCloudStatus };
}
