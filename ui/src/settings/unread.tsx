// The notes files the indexer could not read: how many, and each one's name with its reason.
import { TriangleAlert } from "lucide-react";
import type { IndexStatus } from "../bridge";
import { unreadFilesLine } from "../lib/text";
import { failedFileName } from "./rules";

export function UnreadFiles({ index }: { index: IndexStatus | null }) {
  if (!index || index.failedFiles.length === 0) return null;
  const line = unreadFilesLine(index.failedFiles.length);
  return (
    <div className="set-unread" role="status">
      <p className="set-unread-line set-warning">
        <TriangleAlert aria-hidden size={12} />
        {line}
      </p>
      <ul className="set-unread-list" aria-label={line}>
        {index.failedFiles.map((f) => (
          <li key={f.path}>
            <span className="set-unread-name" title={f.path}>
              {failedFileName(f.path, index.notesDir)}
            </span>
            <span className="set-unread-reason">{f.reason}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
