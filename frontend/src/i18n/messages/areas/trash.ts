import type { DeepStrings } from '../merge'

// The trash page (the "trash" namespace).
export const zhCN = {
  trash: {
    title: '回收站',
    desc: '回收站内容仍占用配额；彻底删除后才释放空间。',
    col: { deletedAt: '删除时间' },
    empty: '回收站是空的。',
    listFailed: '回收站没有加载出来，请点「刷新」重试。',
    restore: '还原',
    selectAll: '选择当前列表全部项目',
    select: '选择 {name}',
    purgeSelected: '彻底删除所选（{count}）',
    emptyTrash: '清空回收站',
    purgeOne: '彻底删除 {name}',
    dialog: {
      purge: { title: '彻底删除确认', confirm: '彻底删除' },
      purgeOne: { desc: '确定彻底删除「{name}」？此操作不可撤销，关联对象将在后台从 R2 删除。' },
      purgeBatch: { desc: '确定彻底删除所选的 {count} 项及其子目录内容？此操作不可撤销。' },
      purgeAll: { desc: '确定清空整个回收站？所有项目及其子目录内容都将被彻底删除，此操作不可撤销。' },
    },
    toast: {
      loadFailed: '加载回收站失败',
      restored: '已还原',
      restoredToRoot: '原位置已不存在，已还原到「我的文件」',
      restoreFailed: '还原失败',
      purged: '已彻底删除 {count} 项',
      freed: '已释放 {size}',
      purgeFailed: '彻底删除失败',
    },
  },
}

export const en = {
  trash: {
    title: 'Trash',
    desc: 'Items in the trash still count against your quota; purge them to free the space.',
    col: { deletedAt: 'Deleted' },
    empty: 'The trash is empty.',
    listFailed: 'The trash could not be loaded. Use Refresh to try again.',
    restore: 'Restore',
    selectAll: 'Select every item in this list',
    select: 'Select {name}',
    purgeSelected: 'Purge selected ({count})',
    emptyTrash: 'Empty trash',
    purgeOne: 'Purge {name}',
    dialog: {
      purge: { title: 'Purge for good', confirm: 'Purge' },
      purgeOne: { desc: 'Purge “{name}” for good? This cannot be undone; its stored objects are deleted from R2 in the background.' },
      purgeBatch: { desc: 'Purge the {count} selected items and everything in their folders for good? This cannot be undone.' },
      purgeAll: { desc: 'Empty the whole trash? Every item and everything in its folders is purged for good. This cannot be undone.' },
    },
    toast: {
      loadFailed: 'Could not load the trash',
      restored: 'Restored',
      restoredToRoot: 'Its folder is gone: restored to “My files”',
      restoreFailed: 'Could not restore',
      purged: 'Purged {count} items',
      freed: 'Freed {size}',
      purgeFailed: 'Could not purge',
    },
  },
} satisfies DeepStrings<typeof zhCN>
