// Window sizes the screens ask for, from the screen as the page sees it.
export interface ScreenSize {
  width: number;
  height: number;
}

export const mainMenuSize = (s: ScreenSize) => ({ width: Math.round(s.width * 0.3), height: Math.round(s.height * 0.8) });

// The certificate table needs a wide, low window.
export const certificatesSize = (s: ScreenSize) => ({ width: Math.ceil(s.width * 0.6), height: Math.ceil(s.height * 0.4) });
