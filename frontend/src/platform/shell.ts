import { invoke } from './bridge'

/** Opens an absolute http or https address in the system browser. */
export function openExternal(url: string): Promise<null> {
  return invoke<null>('plugin:shell|open', { path: url })
}
