import type { DeepStrings } from '../merge'

// The sign-in dialog: consent to the agreements, then the browser sign-in.
export const zhCN = {
  auth: {
    title: '欢迎回来',
    ssoDescription: '将在 Quillmere 完成登录或注册，并授权云盘读取基本账号信息。',
    ssoButton: '通过 Quillmere 登录',
    submit: { loading: '正在打开 Quillmere…' },
    legal: {
      intro: '我已阅读并同意',
      bracketOpen: '《',
      bracketClose: '》',
      sep: '',
      required: '请先勾选同意全部协议后再登录',
    },
  },
}

export const en = {
  auth: {
    title: 'Welcome back',
    ssoDescription: 'You will sign in or sign up with Quillmere and allow the drive to read your basic account information.',
    ssoButton: 'Sign in with Quillmere',
    submit: { loading: 'Opening Quillmere…' },
    legal: {
      intro: 'I have read and agree to the',
      bracketOpen: '',
      bracketClose: '',
      sep: ', ',
      required: 'Please agree to all of the agreements before signing in',
    },
  },
} satisfies DeepStrings<typeof zhCN>
