import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";

interface Shell {
  version(): Promise<string>;
}

function shell(): Shell | undefined {
  return (window as unknown as { __QUILLET__?: Shell }).__QUILLET__;
}

function Placeholder() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    const s = shell();
    if (!s) return;
    s.version().then(setVersion, () => setVersion(null));
  }, []);
  return (
    <main>
      <h1>Quillet</h1>
      <p>{version === null ? "Browser preview" : `Version ${version}`}</p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Placeholder />
  </StrictMode>,
);
