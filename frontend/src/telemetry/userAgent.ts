// The user-agent description sent with every report: "<browser> · <system>".

const SYSTEMS: Array<[RegExp, string]> = [
  [/Windows/, 'Windows'],
  [/Mac OS X/, 'macOS'],
  [/Android/, 'Android'],
  [/iPhone|iPad|iOS/, 'iOS'],
  [/Linux/, 'Linux'],
]

const BROWSERS: Array<[RegExp, string]> = [
  [/Edg\/(\d+)/, 'Edge'],
  [/Firefox\/(\d+)/, 'Firefox'],
  [/Chrome\/(\d+)/, 'Chrome'],
  [/Safari\//, 'Safari'],
]

export function describeSystem(userAgent: string): string {
  return SYSTEMS.find(([pattern]) => pattern.test(userAgent))?.[1] ?? 'unknown'
}

export function describeBrowser(userAgent: string, desktop: boolean): string {
  const system = describeSystem(userAgent)
  if (desktop && system === 'Windows') return `WebView2 ${/Edg\/(\d+)/.exec(userAgent)?.[1] ?? '?'}`
  if (desktop && system === 'macOS') return 'WKWebView'
  // This build's desktop program runs in WebKitGTK.
  if (desktop && system === 'Linux') return 'WebKitGTK'
  for (const [pattern, name] of BROWSERS) {
    const match = pattern.exec(userAgent)
    if (!match) continue
    const major = name === 'Safari' ? /Version\/(\d+)/.exec(userAgent)?.[1] : match[1]
    return `${name} ${major ?? '?'}`
  }
  return 'unknown'
}

export function describeUserAgent(userAgent: string, desktop: boolean): string {
  return `${describeBrowser(userAgent, desktop)} · ${describeSystem(userAgent)}`
}
