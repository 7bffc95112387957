import { defineComponent, h, inject, provide, shallowRef, watch, type InjectionKey, type PropType } from 'vue'
import { useSession, type AccountSession } from './session'

// A page shows one account's rows and acts for that account alone. Its view and every dialog
// opened from it reach the service through the account session its rows were loaded for: once
// that account has left, their actions are refused (never sent with the next account's token),
// and when another account signs in the page is built anew for it.

export const PAGE_ACCOUNT_KEY: InjectionKey<AccountSession> = Symbol('tessaro.pageAccount')

/** The account session the page around the caller shows. */
export function usePageAccount(): AccountSession {
  const account = inject(PAGE_ACCOUNT_KEY, undefined)
  if (!account) throw new Error('usePageAccount() must be called inside TsAccountPage')
  return account
}

const AccountScope = defineComponent({
  name: 'TsAccountScope',
  props: { account: { type: Object as PropType<AccountSession>, required: true } },
  setup(props, { slots }) {
    provide(PAGE_ACCOUNT_KEY, props.account)
    return () => slots.default?.()
  },
})

/**
 * Shows its content for the account session signed in, bound to it: the content stays (its
 * actions refused) while that account leaves and nobody is signed in, and is built anew,
 * empty of the old account's state, when the next account session begins.
 */
export const TsAccountPage = defineComponent({
  name: 'TsAccountPage',
  setup(_props, { slots }) {
    const session = useSession()
    const shown = shallowRef<AccountSession | null>(session.accountSession.value)
    let serial = 0
    watch(
      () => session.accountSession.value,
      (now) => {
        if (!now || now === shown.value) return
        serial += 1
        shown.value = now
      },
    )
    return () => (shown.value ? h(AccountScope, { key: serial, account: shown.value }, slots) : null)
  },
})
