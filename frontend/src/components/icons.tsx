// Our own artwork, drawn inline so the page needs no image files.
import type { JSX } from "preact";

type IconProps = JSX.SVGAttributes<SVGSVGElement>;

const stroked = {
  fill: "none",
  stroke: "currentColor",
  "stroke-width": 2,
  "stroke-linecap": "round",
  "stroke-linejoin": "round",
} as const;

export const ClipboardCrossIcon = (props: IconProps) => (
  <svg viewBox="0 0 24 24" aria-hidden="true" {...stroked} {...props}>
    <rect x="5" y="4" width="14" height="18" rx="2" />
    <rect x="9" y="2" width="6" height="4" rx="1" />
    <path d="M9.5 10.5l5 5M14.5 10.5l-5 5" />
  </svg>
);

export const KeyIcon = (props: IconProps) => (
  <svg viewBox="0 0 24 24" aria-hidden="true" {...stroked} {...props}>
    <circle cx="7.5" cy="15.5" r="4.5" />
    <path d="M10.7 12.3L20 3M16 7l3 3M13.5 9.5l2 2" />
  </svg>
);

export const AsteriskIcon = (props: IconProps) => (
  <svg viewBox="0 0 24 24" aria-hidden="true" {...stroked} {...props}>
    <path d="M12 3v18M4.2 7.5l15.6 9M4.2 16.5l15.6-9" />
  </svg>
);

export const PenIcon = (props: IconProps) => (
  <svg viewBox="0 0 24 24" aria-hidden="true" {...stroked} {...props}>
    <path d="M16.5 3.5l4 4L8 20H4v-4L16.5 3.5zM14 6l4 4" />
    <path d="M13 21h8" />
  </svg>
);

// A seal with a tick: the signatures hold.
export const ShieldCheckIcon = (props: IconProps) => (
  <svg viewBox="0 0 24 24" aria-hidden="true" {...stroked} {...props}>
    <path d="M12 2.5l7.5 3v5.5c0 4.6-3.1 8.8-7.5 10.5-4.4-1.7-7.5-5.9-7.5-10.5V5.5z" />
    <path d="M8.5 12l2.5 2.5 4.5-5" />
  </svg>
);

export const PdfFileIcon = (props: IconProps) => (
  <svg viewBox="0 0 24 24" aria-hidden="true" {...stroked} {...props}>
    <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
    <path d="M14 2v6h6" />
    <path d="M8 18v-5h1.5a1.5 1.5 0 0 1 0 3H8M12.5 18v-5h1a2.5 2.5 0 0 1 0 5zM17 18v-5h1.5M17 15.5h1.3" stroke-width="1.2" />
  </svg>
);

export const ChevronLeftIcon = (props: IconProps) => (
  <svg viewBox="0 0 24 24" aria-hidden="true" {...stroked} {...props}>
    <path d="M15 5l-7 7 7 7" />
  </svg>
);

// The 333 × 125 logo: a seal with a pen stroke beside the maker's name.
export const Logo = (props: IconProps) => (
  <svg viewBox="0 0 333 125" role="img" aria-label="ORVEL" {...props}>
    <circle cx="62" cy="62" r="50" fill="#02266a" />
    <circle cx="62" cy="62" r="41" fill="none" stroke="#fff" stroke-width="3" stroke-dasharray="6 5" />
    <path d="M40 78c10-4 16-16 24-28 4-6 10-9 14-6s0 10-6 15c-8 7-18 11-32 19z" fill="#28b53f" />
    <path d="M36 86h52" stroke="#fff" stroke-width="4" stroke-linecap="round" />
    <text x="126" y="78" fill="#02266a" font-family="Nunito, sans-serif" font-size="58" font-weight="700" letter-spacing="4">
      ORVEL
    </text>
    <path d="M128 94h190" stroke="#28b53f" stroke-width="5" stroke-linecap="round" />
  </svg>
);
