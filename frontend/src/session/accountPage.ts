import { inject, type InjectionKey, type Ref } from 'vue'
import type { AccountSession } from './session'

// A page shows one account's rows and acts for that account alone. Its view and every dialog
// opened from it reach the service through the account session its rows were loaded for: once
// that account has left, their actions are refused (never sent with the next account's token),
// and when another account signs in the page is built anew for it (see TsAccountPage.vue).

/** The account session the page around is built for; set while the page shows anything. */
export const PAGE_ACCOUNT_KEY: InjectionKey<Readonly<Ref<AccountSession | null>>> = Symbol('tessaro.pageAccount')

/** The account session the page around the caller was built for. */
export function usePageAccount(): AccountSession {
  const account = inject(PAGE_ACCOUNT_KEY, undefined)?.value
  if (!account) throw new Error('usePageAccount() must be called inside TsAccountPage')
  return account
}
