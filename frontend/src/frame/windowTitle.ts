/** The window title: the product word, a middle dot and the edition's label. */
export function windowTitle(editionLabel: string): string {
  return `Tessaro · ${editionLabel}`
}
