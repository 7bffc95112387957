import type { DeepStrings } from '../merge'

// The list building blocks: the protected-folder badge (its text lives with the files page's keys).
export const zhCN = {
  files: {
    protectedDir: '系统保护目录：不可改名、移动或删除，可分享',
  },
}

export const en = {
  files: {
    protectedDir: 'System folder: it cannot be renamed, moved or deleted, but it can be shared',
  },
} satisfies DeepStrings<typeof zhCN>
