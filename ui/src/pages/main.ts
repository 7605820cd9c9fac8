import { mount } from 'svelte';
import '../app.css';
import * as native from '../lib/native';
import { installTooltips } from '../lib/shell/tooltips';
import * as storage from '../lib/storage';
import {
  activeModel,
  capabilities,
  chatStore,
  localAssistant,
  meetings,
  recordings,
  settings,
  sttStore,
  summaryWriter,
  workflows,
  workspaceStore,
} from '../lib/stores';
import { theme } from '../lib/theme';
import App from './App.svelte';

// Scripts that drive the page in tests use the same module and stores.
native.exposeForTests({
  __korvelith: native,
  __korvelithChat: { chatStore, capabilities },
  __korvelithStores: { ...storage, settings, workspaceStore, activeModel, workflows, recordings, meetings, summaryWriter, sttStore, localAssistant },
});
theme.start();
installTooltips(document);
mount(App, { target: document.getElementById('app')! });
