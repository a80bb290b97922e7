// A record of a reactive table, made when missing. `table[key] ??= value` would hand back the
// plain object it stored, not the table's reactive view of it, so writes through it (after an
// await, say) would change the data without re-rendering; reading the entry back gives the view.
export function recordOf<T extends object>(table: Record<string, T>, key: string, make: () => NoInfer<T>): T {
  if (!Object.prototype.hasOwnProperty.call(table, key) || table[key] === undefined) table[key] = make()
  return table[key]
}
