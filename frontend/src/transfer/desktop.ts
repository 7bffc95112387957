import type { Api } from '../api'
import type { Transfer } from './index'

/** The desktop transfer adapter, loaded on demand by the bootstrap. */
export function createDesktopTransfer(_api: Api): Transfer {
  return { kind: 'desktop' }
}
