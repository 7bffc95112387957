import { describe, expect, it } from 'vitest'
import { validateNodeName, validateUploadSelection, type NodeNameProblem } from '../src/uploads/nodeName'

describe('validateNodeName', () => {
  const cases: Array<[string, string, NodeNameProblem | null]> = [
    ['an ordinary name', 'report 2024.pdf', null],
    ['a leading space', ' notes.txt', null],
    ['a name of 255 characters', 'a'.repeat(255), null],
    ['a dot inside a reserved-looking word', 'CONSOLE.txt', null],
    ['COM0 is no device', 'COM0', null],
    ['Chinese and emoji', '项目资料 🎬', null],
    ['empty', '', 'required'],
    ['only blanks', ' \t ', 'required'],
    ['256 characters', 'a'.repeat(256), 'length'],
    ['256 characters ending in a dot: length comes first', `${'a'.repeat(255)}.`, 'length'],
    ['a slash', 'a/b', 'characters'],
    ['a backslash', 'a\\b', 'characters'],
    ['a colon', 'a:b', 'characters'],
    ['an asterisk', 'a*', 'characters'],
    ['a question mark', 'why?', 'characters'],
    ['a double quote', 'say "hi"', 'characters'],
    ['angle brackets', '<b>', 'characters'],
    ['a bar', 'a|b', 'characters'],
    ['a control character', 'a\u0001b', 'characters'],
    ['a tab counts as a control character', 'a\tb', 'characters'],
    ['one dot', '.', 'dot'],
    ['two dots', '..', 'dot'],
    ['a trailing dot', 'name.', 'trailing'],
    ['a trailing space', 'name ', 'trailing'],
    ['three dots end in a dot', '...', 'trailing'],
    ['CON', 'CON', 'reserved'],
    ['con with an extension', 'con.txt', 'reserved'],
    ['Lpt9 with two extensions', 'Lpt9.tar.gz', 'reserved'],
    ['nul', 'nul', 'reserved'],
    ['aux', 'AUX.h', 'reserved'],
    ['prn', 'prn.md', 'reserved'],
    ['com1', 'com1', 'reserved'],
  ]
  it.each(cases)('%s', (_name, name, expected) => {
    expect(validateNodeName(name)).toBe(expected)
  })
})

describe('validateUploadSelection', () => {
  const file = (...path: string[]) => ({ path, source: { name: path[path.length - 1] } })

  it('rejects a reserved file name and a folder ending in a dot once each, keeping everything else', () => {
    const selection = {
      directories: [['shoot'], ['shoot', 'raw.'], ['shoot', 'raw.', 'day1'], ['shoot', 'edit']],
      files: [file('shoot', 'CON.mp4'), file('shoot', 'raw.', 'a.mov'), file('shoot', 'raw.', 'day1', 'b.mov'), file('shoot', 'edit', 'cut.mp4')],
    }
    const { accepted, rejected } = validateUploadSelection(selection)
    expect(rejected).toEqual([
      { path: 'shoot/raw.', reason: 'trailing' },
      { path: 'shoot/CON.mp4', reason: 'reserved' },
    ])
    expect(accepted.directories).toEqual([['shoot'], ['shoot', 'edit']])
    expect(accepted.files.map((f) => f.path.join('/'))).toEqual(['shoot/edit/cut.mp4'])
  })

  it('tests segments as they come, without trimming', () => {
    const { accepted, rejected } = validateUploadSelection({ directories: [], files: [file(' lead.txt'), file('trail.txt ')] })
    expect(accepted.files.map((f) => f.path[0])).toEqual([' lead.txt'])
    expect(rejected).toEqual([{ path: 'trail.txt ', reason: 'trailing' }])
  })

  it('keeps the first reason for a path and passes an empty selection through', () => {
    const twice = validateUploadSelection({ directories: [['a:b']], files: [file('a:b', 'x.txt')] })
    expect(twice.rejected).toEqual([{ path: 'a:b', reason: 'characters' }])
    expect(validateUploadSelection({ directories: [], files: [] })).toEqual({ accepted: { files: [], directories: [] }, rejected: [] })
  })
})
