// The back end's statuses the frame shares: index, model health, Quillet's model, cloud and answer
// engine. Each fetch counts only while no newer request or broadcast of its kind has come since it
// was asked.
import { useCallback, useState } from "react";
import { bridge } from "../bridge";
import type { AiStatus, ChatModelStatus, CloudStatus, Health, IndexStatus } from "../bridge/records";

const OFFLINE: Health = { chat: false, embed: false, cloudOnly: false };

const ignore = () => undefined;

export function useStatuses(fresh: (kind: string) => () => boolean) {
  const [indexStatus, setIndexStatus] = useState<IndexStatus | null>(null);
  const [health, setHealth] = useState<Health | null>(null);
  const [chatModel, setChatModelState] = useState<ChatModelStatus | null>(null);
  const [cloudStatus, setCloudStatus] = useState<CloudStatus | null>(null);
  const [aiStatus, setAiStatusState] = useState<AiStatus | null>(null);

  const setAiStatus = useCallback(
    (s: AiStatus) => {
      fresh("ai"); // a status handed in by a screen is newer than any reply still on its way
      setAiStatusState(s);
    },
    [fresh],
  );

  const refreshAiStatus = useCallback(
    (refresh: boolean) => {
      const current = fresh("ai");
      bridge.invoke("ai_status", { refresh }).then((s) => current() && setAiStatusState(s), ignore);
    },
    [fresh],
  );

  const pollHealth = useCallback(() => {
    refreshAiStatus(false);
    const current = fresh("health");
    bridge.invoke("llm_health").then(
      (h) => current() && setHealth(h),
      () => current() && setHealth(OFFLINE),
    );
  }, [fresh, refreshAiStatus]);

  const setChatModel = useCallback(
    (s: ChatModelStatus) => {
      fresh("chatModel"); // a broadcast is newer than any reply still on its way
      setChatModelState(s);
    },
    [fresh],
  );

  const fetchChatModel = useCallback(() => {
    const current = fresh("chatModel");
    bridge.invoke("chat_model_status").then((s) => current() && setChatModelState(s), ignore);
  }, [fresh]);

  const fetchIndexStatus = useCallback(() => {
    const current = fresh("index");
    bridge.invoke("index_status").then((s) => current() && setIndexStatus(s), ignore);
  }, [fresh]);

  const fetchCloudStatus = useCallback(() => {
    const current = fresh("cloud");
    bridge.invoke("cloud_status").then((s) => current() && setCloudStatus(s), ignore);
  }, [fresh]);

  return {
    indexStatus,
    setIndexStatus,
    health,
    chatModel,
    setChatModel,
    fetchChatModel,
    cloudStatus,
    setCloudStatus,
    aiStatus,
    setAiStatus,
    refreshAiStatus,
    pollHealth,
    fetchIndexStatus,
    fetchCloudStatus,
  };
}
