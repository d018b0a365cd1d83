// The frame's toast: one line at a time, gone 6 s after the last one shown.
import { useCallback, useRef, useState } from "react";

const TOAST_MS = 6_000;

export function useToast() {
  const [toast, setToast] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const showToast = useCallback((text: string) => {
    setToast(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setToast(null), TOAST_MS);
  }, []);
  return { toast, showToast };
}
