import { inject, type InjectionKey } from 'vue'

// The transfer adapter: the only path by which file bytes leave or reach the page.
// Its operations arrive with the transfer work; the frame already provides it.

export interface Transfer {
  readonly kind: 'desktop' | 'web'
}

export const TRANSFER_KEY: InjectionKey<Transfer> = Symbol('tessaro.transfer')

export function useTransfer(): Transfer {
  const transfer = inject(TRANSFER_KEY, undefined)
  if (!transfer) throw new Error('useTransfer() 必须在宿主 provide(TRANSFER_KEY, transfer) 之后调用')
  return transfer
}

/** The adapter outside the desktop program. */
export function createWebTransfer(): Transfer {
  return { kind: 'web' }
}
