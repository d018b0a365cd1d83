// The actions of an answer-engine notice, run the same way wherever a notice is shown (the empty
// chat and the settings): each failure's text goes to the toast.
import { bridge, errorText } from "../bridge";
import type { NoticeActionId } from "../bridge/records";
import type { FrameApi } from "../frame/context";

export async function runNoticeAction(frame: FrameApi, id: NoticeActionId): Promise<void> {
  try {
    switch (id) {
      case "updateMacos":
        await bridge.invoke("open_system_settings", { pane: "softwareUpdate" });
        break;
      case "turnOnAppleIntelligence":
        await bridge.invoke("open_system_settings", { pane: "appleIntelligence" });
        break;
      case "retry":
        // Kept as the newest status: a poll's reply still on its way is older than this one.
        frame.setAiStatus(await bridge.invoke("ai_status", { refresh: true }));
        break;
      case "downloadModel":
        await frame.chooseEngine("local");
        if (frame.health?.chat !== true) {
          await bridge.invoke("set_up_chat_model");
          frame.openSettings("models");
        }
        break;
      case "useKey":
        if (frame.cloudStatus?.provider != null) await frame.chooseEngine("cloud");
        else frame.openSettings("models");
        break;
    }
  } catch (e) {
    frame.showToast(errorText(e));
  }
}
