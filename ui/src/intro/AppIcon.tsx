// The application's icon, drawn inline so the page needs no image file.
export function AppIcon({ size = 56 }: { size?: number }) {
  return (
    <svg className="app-icon" width={size} height={size} viewBox="0 0 64 64" aria-hidden focusable="false">
      <rect x="2" y="2" width="60" height="60" rx="14" fill="var(--accent, #2f6b4f)" />
      <path d="M44 14c-12 2-20 12-22 26l-4 10 6-6c12-1 20-10 20-30z" fill="var(--on-accent, #fff)" />
      <path d="M24 42l12-16" stroke="var(--accent, #2f6b4f)" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}
