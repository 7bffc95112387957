import { invoke } from './bridge'

/** The running program's version, e.g. "0.4.0". */
export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version')
}
