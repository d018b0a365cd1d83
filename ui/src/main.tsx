import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { inShell } from "./bridge";

function Placeholder() {
  return (
    <main>
      <h1>Quillet</h1>
      <p>{inShell ? "Quillet" : "Browser preview · sample data"}</p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Placeholder />
  </StrictMode>,
);
