// The preset browser: built-in and custom presets with their descriptions, the active one marked,
// a search field that filters the list by name and description, and the commands apply, save as,
// overwrite, delete (with confirmation), export and import.

export class PresetBrowser {
  // elements: { list, description, apply, save, overwrite, remove, exportButton, importButton, search }
  // actions: { apply(preset), saveAs(), overwrite(preset), remove(preset), exportPreset(preset), importFile() }
  constructor(elements, actions) {
    this.el = elements;
    this.actions = actions;
    this.presets = [];
    this.activeId = '';
    this.selectedId = null;
    this.enabled = true;
    this.query = '';

    if (elements.search) {
      elements.search.addEventListener('input', () => this.setQuery(elements.search.value));
      // Down from the search field goes into the list; Enter applies the only match.
      elements.search.addEventListener('keydown', (e) => {
        if (e.key === 'ArrowDown') {
          e.preventDefault();
          const shown = this.shown();
          if (shown.length) this.select(this.find(this.selectedId) && shown.includes(this.selected()) ? this.selectedId : shown[0].id, true);
          elements.list.focus();
        } else if (e.key === 'Enter') {
          const shown = this.shown();
          if (shown.length === 1 && this.enabled) this.actions.apply(shown[0]);
        } else if (e.key === 'Escape' && elements.search.value) {
          e.preventDefault();
          elements.search.value = '';
          this.setQuery('');
        }
      });
    }

    elements.list.addEventListener('click', (e) => {
      const item = e.target.closest('[role=option]');
      if (item) this.select(item.dataset.id, false);
    });
    elements.list.addEventListener('dblclick', (e) => {
      const item = e.target.closest('[role=option]');
      if (item && this.enabled) this.actions.apply(this.find(item.dataset.id));
    });
    elements.list.addEventListener('keydown', (e) => this.keyDown(e));
    elements.apply.addEventListener('click', () => this.selected() && this.actions.apply(this.selected()));
    elements.save.addEventListener('click', () => this.actions.saveAs(this.selected()));
    elements.overwrite.addEventListener('click', () => this.selected() && this.actions.overwrite(this.selected()));
    elements.remove.addEventListener('click', () => this.selected() && this.actions.remove(this.selected()));
    elements.exportButton.addEventListener('click', () => this.selected() && this.actions.exportPreset(this.selected()));
    elements.importButton.addEventListener('click', () => this.actions.importFile());
  }

  find(id) { return this.presets.find((p) => p.id === id) || null; }

  // The presets the search lets through, in list order.
  shown() {
    const words = this.query.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) return this.presets;
    return this.presets.filter((p) => {
      const text = `${p.name} ${p.description} ${p.custom ? 'custom' : 'built-in'}`.toLowerCase();
      return words.every((w) => text.includes(w));
    });
  }

  setQuery(query) {
    this.query = String(query);
    const shown = this.shown();
    if (shown.length && !shown.some((p) => p.id === this.selectedId)) this.selectedId = shown[0].id;
    this.render(this.presets, this.activeId);
  }
  selected() { return this.find(this.selectedId); }

  setEnabled(enabled) {
    this.enabled = enabled;
    this.updateButtons();
  }

  render(presets, activeId) {
    this.presets = presets;
    // A newly active preset (applied here, from the menu or by the studio) becomes the selection.
    const activeChanged = activeId !== this.activeId;
    this.activeId = activeId;
    if (activeChanged && this.find(activeId)) this.selectedId = activeId;
    else if (!this.find(this.selectedId)) this.selectedId = this.find(activeId) ? activeId : presets[0] ? presets[0].id : null;
    const list = this.el.list;
    const shown = this.shown();
    if (!shown.length) {
      const none = document.createElement('div');
      none.className = 'preset-empty';
      none.textContent = `No preset matches “${this.query.trim()}”`;
      list.replaceChildren(none);
      this.showSelection();
      return;
    }
    list.replaceChildren(...shown.map((p) => {
      const i = presets.indexOf(p);
      const item = document.createElement('div');
      item.setAttribute('role', 'option');
      item.id = `preset-option-${i}`;
      item.dataset.id = p.id;
      item.className = 'preset-item' + (p.id === activeId ? ' active' : '');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = p.name;
      const kind = document.createElement('span');
      kind.className = 'kind';
      kind.textContent = (p.custom ? 'Custom' : 'Built-in') + (p.id === activeId ? ' · active' : '');
      item.append(name, kind);
      item.title = p.description;
      return item;
    }));
    this.showSelection();
  }

  select(id, fromKeyboard) {
    if (!this.find(id)) return;
    this.selectedId = id;
    this.showSelection();
    if (fromKeyboard) {
      const item = this.el.list.querySelector(`[role=option][aria-selected=true]`);
      if (item) item.scrollIntoView({ block: 'nearest' });
    }
  }

  showSelection() {
    let current = null;
    for (const item of this.el.list.children) {
      const on = item.dataset.id === this.selectedId;
      item.setAttribute('aria-selected', String(on));
      if (on) current = item;
    }
    if (current) this.el.list.setAttribute('aria-activedescendant', current.id);
    else this.el.list.removeAttribute('aria-activedescendant');
    const p = this.selected();
    this.el.description.textContent = p ? p.description : '';
    this.updateButtons();
  }

  updateButtons() {
    const p = this.selected();
    const on = this.enabled;
    this.el.apply.disabled = !on || !p;
    this.el.save.disabled = !on;
    this.el.overwrite.disabled = !on || !p || !p.custom;
    this.el.remove.disabled = !on || !p || !p.custom;
    this.el.exportButton.disabled = !on || !p;
    this.el.importButton.disabled = !on;
  }

  keyDown(e) {
    const list = this.shown();
    const i = list.findIndex((p) => p.id === this.selectedId);
    const n = list.length;
    if (!n) return;
    let next = null;
    if (e.key === 'ArrowDown') next = Math.min(i + 1, n - 1);
    else if (e.key === 'ArrowUp') next = Math.max(i - 1, 0);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = n - 1;
    else if (e.key === 'Enter' || e.key === ' ') {
      if (this.enabled && this.selected()) this.actions.apply(this.selected());
    } else if (e.key === 'Delete') {
      if (this.enabled && this.selected() && this.selected().custom) this.actions.remove(this.selected());
    } else return;
    e.preventDefault();
    if (next !== null) this.select(list[next].id, true);
  }
}
