/** The platform the error reporter names: the desktop program's system, or "web" in a browser. */
export function platformName(desktop: boolean, userAgent: string): 'macos' | 'linux' | 'windows' | 'web' {
  if (!desktop) return 'web'
  // Linux first: the webview's user agent may carry compatibility words of other systems.
  if (userAgent.includes('Linux')) return 'linux'
  if (userAgent.includes('Mac')) return 'macos'
  return 'windows'
}
